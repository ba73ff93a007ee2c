// The customer of a document being edited: the search under the picker, the chosen customer
// and the copies of its fields that belong to the document (editable without touching the
// customer record).
import { ref, watch } from 'vue'
import { getCustomer, searchCustomers, type Customer } from '@/data'

export type ChosenCustomer = Pick<Customer, 'id' | 'name'> & Partial<Customer>
type CustomerCopy = Partial<Pick<Customer, 'name' | 'email' | 'phone' | 'address' | 'postal_code' | 'city' | 'country'>>

export function useDocumentCustomer(userId: () => number | null | undefined, onClear: () => void) {
  const customerSearch = ref('')
  const customerResults = ref<Customer[]>([])
  const chosenCustomer = ref<ChosenCustomer | null>(null)
  const customerName = ref('')
  const customerEmail = ref('')
  const customerPhone = ref('')
  const customerAddress = ref('')
  const customerPostalCode = ref('')
  const customerCity = ref('')
  const customerCountry = ref('')

  function setCustomerFields(c: CustomerCopy | null) {
    customerName.value = c?.name ?? ''
    customerEmail.value = c?.email ?? ''
    customerPhone.value = c?.phone ?? ''
    customerAddress.value = c?.address ?? ''
    customerPostalCode.value = c?.postal_code ?? ''
    customerCity.value = c?.city ?? ''
    customerCountry.value = c?.country ?? ''
  }

  // Only the latest lookup may fill the results: a slow answer for "Zd" must not replace "Zde".
  let lookup = 0
  async function lookUpCustomers() {
    const mine = ++lookup
    const id = userId()
    const text = customerSearch.value
    if (text.length < 2 || !id) {
      customerResults.value = []
      return
    }
    try {
      const found = await searchCustomers(text, id)
      if (mine === lookup) customerResults.value = found
    } catch {
      // The results stay as they were (a locked vault cannot decrypt the customers).
    }
  }
  watch(customerSearch, () => void lookUpCustomers())

  function selectCustomer(customer: Customer) {
    chosenCustomer.value = customer
    customerResults.value = []
    customerSearch.value = ''
    lookup++
    setCustomerFields(customer)
  }

  function clearCustomer() {
    chosenCustomer.value = null
    setCustomerFields(null)
    onClear()
  }

  function resetCustomer() {
    customerSearch.value = ''
    customerResults.value = []
    chosenCustomer.value = null
    setCustomerFields(null)
  }

  /** The stored document's customer, or a stand-in with its copies when the record is gone
   *  (or cannot be read), so the document can still be saved. */
  async function readChosenCustomer(customerId: number, name: string, ownerId: number): Promise<ChosenCustomer> {
    const fallback = { id: customerId, name, created_by: ownerId }
    try {
      return (await getCustomer(customerId)) ?? fallback
    } catch {
      return fallback
    }
  }

  return {
    customerSearch,
    customerResults,
    chosenCustomer,
    customerName,
    customerEmail,
    customerPhone,
    customerAddress,
    customerPostalCode,
    customerCity,
    customerCountry,
    setCustomerFields,
    lookUpCustomers,
    selectCustomer,
    clearCustomer,
    resetCustomer,
    readChosenCustomer,
  }
}
